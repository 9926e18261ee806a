#include "KLDescription/SearchEngine.h"
