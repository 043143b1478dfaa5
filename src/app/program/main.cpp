// quilvex: the menu-bar client. Headless until the desktop front end exists.
#include "app/Application.h"

int main(int argc, char** argv) { return quilvex::applicationMain(argc, argv); }
