/* Owner-window handle: parent of modal dialogs and receiver of posted commands.
   Opaque to C callers; the platform layer maps it onto a widget. */
#ifndef LUMADEX_PLATFORM_HWND_H
#define LUMADEX_PLATFORM_HWND_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VtrWindow* HWND;

#ifdef __cplusplus
}
#endif
#endif
