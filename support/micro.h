// The micro library: the program's log, two string helpers and the
// configuration store. The converter reaches these only through the
// operations declared here.
#pragma once

#include "cfg.h"
#include "log.h"
#include "strutil.h"
