#include "imguploader.h"
