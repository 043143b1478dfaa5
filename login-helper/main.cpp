// LoginItemHelper: started by the system at login. Records when it ran in the app-group
// container and starts the main application hidden, then exits with a status that tells
// what happened (see LoginHelper.h). Takes no arguments and shows nothing.
#include "LoginHelper.h"

#include "platform/Bundle.h"
#include "platform/Locations.h"

int main() {
    return quilvex::loginhelper::run(*quilvex::Bundle::main(), quilvex::Locations::fromEnvironment());
}
