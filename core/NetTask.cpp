#include "core/NetTask.h"
