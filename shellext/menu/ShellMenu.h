/* The context menu of the suite's file-manager integrations: its title, the nine commands in
 * their order and the rule that offers "Decrypt/Verify" only on envelopes. Plain C with no
 * dependency, so that the file managers' modules can carry it without Qt or the security
 * library, and the helper program answers with the very same items. */
#ifndef LUMADEX_SHELL_MENU_H
#define LUMADEX_SHELL_MENU_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SHELL_CMD_DECRYPT_VERIFY = 0,
    SHELL_CMD_SIGN = 1,
    SHELL_CMD_QUALIFIED_SIGN = 2,
    SHELL_CMD_PROTECT = 3,
    SHELL_CMD_CIPHER = 4,
    SHELL_CMD_SIGN_AND_CIPHER = 5,
    SHELL_CMD_QUALIFIED_SIGN_AND_CIPHER = 6,
    SHELL_CMD_TIMESTAMP = 7,
    SHELL_CMD_SURE_DELETE = 8,
    SHELL_CMD_COUNT = 9
};

/* "Shell KDL": the caption of every box of the extension. */
const char* ShellMenuCaption(void);
/* "Shell KDL Menu": the submenu's text. */
const char* ShellMenuTitle(void);
/* The label of a command, NULL outside 0..8. */
const char* ShellMenuLabel(int command);

/* Whether the name (the last component of path) ends in ".p7m", ".enc", ".ent" or ".tsr" in any
 * letter case. */
int ShellMenuIsEnvelopeName(const char* path);

/* The first command offered for the selection: 0 when every one of its count paths (at least one)
 * is an envelope by name, else 1. Commands from it to 8 are offered, in order. */
int ShellMenuFirstCommand(const char* const* paths, int count);

#ifdef __cplusplus
}
#endif

#endif
