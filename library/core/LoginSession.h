// The login session's helpers: the token choice, the expiry check, the DN of a session key, and
// the relay of token events. The session methods themselves are CSecurityCore's.
#pragma once
#include "platform/Hwnd.h"

// Room for an engine name chosen by SelectPseEngine: as much as the session keeps.
#define SESSION_ENGINE_NAME_SIZE 256

// The token engine to log in to when the caller names none: the only enabled one, else the one
// the user picks from the list of their descriptions. 0 with its name in name (room for
// SESSION_ENGINE_NAME_SIZE characters); 9999 when none was chosen (cancelled, or no enabled token
// engine, which is told in a message box); 11118 when there was a choice to make and no display
// to ask on.
int SelectPseEngine(HWND owner, char* name);

// 1 when a certificate of the session has expired or expires within CERT_EXPIRY_WINDOW; 0
// otherwise, and when the engine or its certificates cannot be had.
int HasExpiringCertificates(const char* engineName, int session);

// The subject DN of the session key that the chooser picks silently for keyUsage, into buf (at
// most size - 1 characters; empty when it does not fit). 0; 9999 when no certificate came back;
// else the chooser's result (1 no such engine, 11109 no key at all, 11108 no key of that usage).
int GetUserDNameOfKey(const char* engineName, int session, int keyUsage, char* buf, int size);

// Token events: when the application set a callback, the token engines get one of the library's
// that only queues the event and returns, so an engine's thread never waits for the session. The
// events reach the application's callback in order on a thread of the library, where the callback
// may call back into the library (a logout there waits for a call in progress to end). A logout
// made from that callback leaves alone a session opened after the event was raised.
