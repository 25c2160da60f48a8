#include "taln/socket/bind.hpp"
