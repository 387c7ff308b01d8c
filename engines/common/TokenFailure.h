// Why a token's private-key operation failed. An RSA method can only answer that it failed; the
// token engine adds the result code that says why to the calling thread's OpenSSL error queue,
// which the engine and the library share, as an error of the space OpenSSL leaves to
// applications, marked so that it is told from anybody else's.
#pragma once

// Adds code (a result code above 0) to this thread's error queue.
void RaiseTokenFailure(int code);
// The code when the newest error of this thread's queue is a raised one (as it is when the
// engine's operation has just returned), else 0. The queue stays as it is.
int PeekTokenFailure();
// The code the last RaiseTokenFailure left anywhere in this thread's error queue, or 0. The queue
// is emptied.
int TakeTokenFailure();
