#include "core/server/NetYarn.h"
