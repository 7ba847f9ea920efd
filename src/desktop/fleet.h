// The fleet: the other computers a window shows beside this one.
#ifndef QV_DESKTOP_FLEET_H
#define QV_DESKTOP_FLEET_H

// The computers listed and the route to them.
#include "desktop/computers.h"

#endif // QV_DESKTOP_FLEET_H
