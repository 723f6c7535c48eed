#pragma once

// The four octets and port of an address, for "%d.%d.%d.%d:%d" in log lines.
#define CVP_ADDR(a) (a).host[0], (a).host[1], (a).host[2], (a).host[3], (a).port
