#include "taln/socket/transports.hpp"
