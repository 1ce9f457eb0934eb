#include "mediafacts.h"
