#include "contactsheet.h"
