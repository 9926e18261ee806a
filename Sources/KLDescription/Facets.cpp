#include "KLDescription/Facets.h"
