/*
 * Gives the menu's fixed texts and decides where its list of commands starts. Labels come from a
 * table indexed by command number. A selection whose every name ends in an envelope extension
 * starts at Decrypt/Verify, and any other selection starts at Sign. Callers offer each command
 * from that first one through the last.
 */
#include "ShellMenu.h"

#include <string.h>
#include <strings.h>

static const char* const LABELS[SHELL_CMD_COUNT] = {
    "Decrypt/Verify", "Sign", "Qualified Sign", "Protect", "Cipher",
    "Sign And Cipher", "Qualified Sign and Cipher", "Timestamp", "Sure Delete",
};

const char* ShellMenuCaption(void)
{
    return "Shell KDL";
}

const char* ShellMenuTitle(void)
{
    return "Shell KDL Menu";
}

const char* ShellMenuLabel(int command)
{
    /* Out-of-range numbers such as -1 or 9 get NULL, so only the nine table entries are ever read. */
    return command >= 0 && command < SHELL_CMD_COUNT ? LABELS[command] : NULL;
}

int ShellMenuIsEnvelopeName(const char* path)
{
    static const char* const ENVELOPES[] = {".p7m", ".enc", ".ent", ".tsr"};
    if (!path) return 0;
    /* Only the last component is tested, so a dot in a folder name, as in "d.p7m/x", does not
       count. */
    const char* name = strrchr(path, '/');
    name = name ? name + 1 : path;
    const char* dot = strrchr(name, '.');
    if (!dot) return 0;
    for (unsigned i = 0; i < sizeof ENVELOPES / sizeof *ENVELOPES; ++i)
        if (strcasecmp(dot, ENVELOPES[i]) == 0) return 1;
    return 0;
}

int ShellMenuFirstCommand(const char* const* paths, int count)
{
    /* An empty or missing selection gets Sign, so Decrypt/Verify needs at least one path. */
    if (!paths || count <= 0) return SHELL_CMD_SIGN;
    for (int i = 0; i < count; ++i)
        if (!ShellMenuIsEnvelopeName(paths[i])) return SHELL_CMD_SIGN;
    return SHELL_CMD_DECRYPT_VERIFY;
}
