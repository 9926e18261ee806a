#include "KLDescription/SemanticIndex.h"
