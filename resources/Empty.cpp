// The library is made of its registered resources only; a shared object needs one source.
