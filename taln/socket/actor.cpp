#include "taln/socket/actor.hpp"
