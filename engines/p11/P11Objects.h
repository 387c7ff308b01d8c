// The token's objects as the engine offers them: end-entity certificates whose private key is
// on the token (each with the engine's RSA method and a key reference on its public key) and the
// CA certificates found beside them.
#pragma once

enum P11ObjectLoad {
  OBJECTS_ALL,   // the certificates and their keys, in new stacks
  OBJECTS_KEYS,  // the keys of the certificates already listed, found again after a new login
};

// Needs the slot's PKCS#11 session (does nothing without one); the caller holds the slot lock.
// A failing search ends the load; what was found so far stays.
void LoadTokenObjects(int index, P11ObjectLoad what);
