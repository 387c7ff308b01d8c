// Elvaris: the viewer server, started by the session bus for a client (or by hand).
#include "platform/ProgramHelp.h"
#include "viewers/common/ViewerServer.h"
#include "viewers/common/ViewerUsage.h"

int main(int argc, char** argv)
{
    if (platform::AnswerHelpOrVersion(argc, argv, viewers::ViewerUsage(viewers::Viewer::Elvaris).c_str())) return 0;
    return viewers::RunViewerProgram(viewers::Viewer::Elvaris, argc, argv);
}
