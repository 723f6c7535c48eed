#pragma once

// Our reliable-UDP library: include this for the whole public API.
#include "udx/instance.h"
#include "udx/socket.h"
#include "udx/stream.h"
