#include "taln/netmon/netmon.hpp"
