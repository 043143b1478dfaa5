#pragma once
// quilvexctl tunnel serve CONF: a responding peer of our own (see cmd_tunnel_serve.cpp).
#include "Command.h"

namespace quilvexctl {
int tunnelServe(const Args& args);
}
