#include "KLDescription/LibraryFilter.h"
