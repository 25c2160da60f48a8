#include "taln/socket/socket.hpp"
