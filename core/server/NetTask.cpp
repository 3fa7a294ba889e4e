#include "core/server/NetTask.h"
