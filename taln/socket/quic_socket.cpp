#include "taln/socket/quic_socket.hpp"
