// For tests only: a fixed point in a login that renews the open session, where a test changes
// what the session's key store name leads to.
#pragma once

extern "C" {
// The point: the session's engine said that the open session stands, and is about to renew it.
enum { LUMADEX_LOGIN_RENEWS = 0 };
// hook is called with the session's parameter (a key store's path, say) and the point; null for
// none. The writers' hook has the same shape (platform/AtomicOutputHook.h), so that one test
// helper drives both.
void LumadexSetLoginHook(void (*hook)(const char* param, int point));
}
