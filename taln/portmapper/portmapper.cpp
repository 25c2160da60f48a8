#include "taln/portmapper/portmapper.hpp"
