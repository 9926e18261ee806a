#include "KLDescription/SearchPredicate.h"
