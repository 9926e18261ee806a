#include "KLDescription/IndexBuilder.h"
