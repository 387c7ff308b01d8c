// What the login tests and their key-store engines (LoginTestEngine.cpp) share.
//
// A token is a folder, named by the login parameter:
//   <stem>.cert.pem, <stem>.key.pem   a certificate and its private key (the key may be missing),
//                                     listed in the order of their names
//   chain.pem                         further certificates of the chains
//   pin                               the PIN the token wants; without it any PIN opens it
//   open-event                        an event number the engine raises from a thread of its own
//                                     while it opens the session, waiting for the callback
//   refuse                            the token refuses every private-key operation
// A session stands while the folder it opened is there (not one made again in its place).
// Every call is written, one line each, to $LUMADEX_TEST_ENGINE_JOURNAL as "<tag> <call> ...".
#pragma once

#define LT_TOKEN_PIN_FILE "pin"
#define LT_TOKEN_CHAIN_FILE "chain.pem"
#define LT_TOKEN_OPEN_EVENT_FILE "open-event"
#define LT_TOKEN_REFUSE_FILE "refuse"

// A certificate-request engine answers with $LT_CERTREQ_ANSWER (none when unset) and the result
// $LT_CERTREQ_RESULT (0 when unset).
#define LT_CERTREQ_ANSWER_ENV "LT_CERTREQ_ANSWER"
#define LT_CERTREQ_RESULT_ENV "LT_CERTREQ_RESULT"

// The engines' own results.
#define LT_WRONG_PIN 11105
#define LT_NO_SESSION 11102

// Extra export: raises a token event with the callback of the engine's last session from a
// thread of the engine, and waits for the callback to return. 0 when it returned within ten
// seconds; 1 when it did not (the thread is left to finish); 2 when there is no callback.
typedef int (*LtRaiseEventFn)(int event, const char* engineName, int slot);
#define LT_RAISE_EVENT_EXPORT "LoginTestEngine_RaiseEvent"
