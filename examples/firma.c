/* firma: signs a document with the key of a PKCS#12 file and writes documento.p7m beside it.
   The password is read from standard input (without echo at a terminal), never from the
   command line, where every user of the machine can read it. The library is started with
   ConfigDb.cfg of the current folder, which switches the PKCS#12 engine on with the line
       Plugins\Pkcs12Plugin\enabled=1                                                        */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <VtrSecurityWrapper.h>

/* Why the file cannot be read, or NULL. It is looked at, never opened: opening a FIFO waits for
   a writer that may never come. The library reads a document or a configuration only when it
   is a regular file (regular 1); the key may be any file its engine can read, a pipe too. */
static const char* Unreadable(const char* path, int regular, struct stat* info) {
    if (stat(path, info) != 0) return errno == ENOENT ? "non esiste" : strerror(errno);
    if (regular && !S_ISREG(info->st_mode)) return "non è un file ordinario";
    if (access(path, R_OK) != 0) return "lettura non permessa";
    return NULL;
}

int main(int argc, char** argv) {
    char password[256] = "", output[4096], text[512] = "";
    const char* why;
    struct stat info;
    struct termios saved, quiet;
    int terminal = isatty(STDIN_FILENO), result, i;

    if (argc != 3) {
        fprintf(stderr, "Uso: %s documento chiave.p12   (la password dallo standard input)\n", argv[0]);
        return 2;
    }
    /* A file that cannot be read is named now, before the password is asked for. */
    for (i = 1; i <= 2; i++) {
        if ((why = Unreadable(argv[i], i == 1, &info)) != NULL) {
            fprintf(stderr, "Impossibile leggere %s: %s\n", argv[i], why);
            return 1;
        }
    }
    /* A configuration that the library does not read (none over 4 MiB either) leaves it on its
       defaults, every engine off, and the signature could only fail: said now. */
    why = Unreadable("ConfigDb.cfg", 1, &info);
    if (why == NULL && info.st_size > 4 << 20) why = "più grande di 4 MiB";
    if (why != NULL) {
        fprintf(stderr, "ConfigDb.cfg nella cartella corrente: %s\n", why);
        return 1;
    }
    if (terminal) {
        fprintf(stderr, "Password di %s: ", argv[2]);
        tcgetattr(STDIN_FILENO, &saved);
        quiet = saved;
        quiet.c_lflag &= ~ECHO;
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    if (!fgets(password, sizeof password, stdin)) password[0] = 0;
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        fprintf(stderr, "\n");
    }
    password[strcspn(password, "\r\n")] = 0;
    if (!password[0]) {
        fprintf(stderr, "Nessuna password sullo standard input\n");
        return 1;
    }

    /* Always 1: started. The start saves the file's settings over the user's own, which KDL,
       the menu and the service read too; a setting the file does not name is saved at its
       default (engines off, the time-stamp server's address empty). To keep them, make
       ConfigDb.cfg from a copy of the user's whole configuration (see the README). A file
       that cannot be read changes nothing of them. */
    InitSecurityWrapperEX(NULL, "ConfigDb.cfg");
    result = Login(0, "P12_ENGINE", argv[2], password, NULL);
    explicit_bzero(password, sizeof password);
    if (result == 0) {
        snprintf(output, sizeof output, "%s.p7m", argv[1]);
        /* operation 0 (sign), DER (1), no dialogs (silent 1) */
        result = Pkcs7CreateFile(argv[1], output, 0, NULL, 0, 0, 0, 0, 1, NULL, 1);
        Logout();
    }
    if (result == 0) {
        printf("Firmato: %s\n", output);
    } else {
        ErrGetString(result, text, sizeof text);
        fprintf(stderr, "Firma non riuscita: %d %s%s\n", result, text,
                result == 1 ? " (manca la riga del motore PKCS#12 in ConfigDb.cfg?)" : "");
    }
    Unload();
    return result == 0 ? 0 : 1;
}
