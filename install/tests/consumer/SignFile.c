/* A program of one's own that signs a file through the installed library, as the README shows.

     SignFile CONFIGURATION DOCUMENT KEY.p12 PASSWORD      writes DOCUMENT.p7m */
#include <VtrSecurityWrapper.h>
#include <stdio.h>

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s CONFIGURATION DOCUMENT KEY.p12 PASSWORD\n", argv[0]);
        return 2;
    }
    char signedFile[4096];
    snprintf(signedFile, sizeof signedFile, "%s.p7m", argv[2]);

    if (InitSecurityWrapperEX(NULL, argv[1]) != 1)
        return 1;
    int result = Login(0, "P12_ENGINE", argv[3], argv[4], NULL);
    if (result == 0) {
        result = Pkcs7CreateFile(argv[2], signedFile, 0, NULL, 0, 0, 0, 0, 1, NULL, 1);
        Logout();
    }
    if (result != 0) {
        char text[512];
        ErrGetString(result, text, sizeof text);
        fprintf(stderr, "%d %s\n", result, text);
    }
    Unload();
    return result == 0 ? 0 : 1;
}
