// korvimo-worker: runs one command of Korvimo's window in a confined process
// of its own, so that a hostile file can neither take the window down nor
// reach past the command's folder. Installed in the program's private
// library folder; the window starts it for every command.
#include "worker/serve.h"

int main()
{
    return serveRequest();
}
