#include "core/NetYarn.h"
