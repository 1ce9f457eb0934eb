#include "screenshots.h"
