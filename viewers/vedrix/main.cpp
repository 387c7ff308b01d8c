// Vedrix: the viewer server, started by the session bus for a client (or by hand).
#include "viewers/common/ViewerServer.h"

int main(int argc, char** argv)
{
    return viewers::RunViewerProgram(viewers::Viewer::Vedrix, argc, argv);
}
