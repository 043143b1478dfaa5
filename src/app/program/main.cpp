// quilvex: the menu-bar client. With a display it opens its window on GTK and WebKitGTK; without
// one it runs headless and says so.
#include "app/Application.h"
#include "app/program/Desktop.h"

int main(int argc, char** argv) { return quilvex::applicationMain(argc, argv, quilvex::openGtkDesktop); }
