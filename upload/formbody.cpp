#include "formbody.h"
