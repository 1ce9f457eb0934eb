#include "shadow.h"
