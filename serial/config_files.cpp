#include "ostrine.h"
