#include "livelookup/lib/nqx2/nqx2.h"
