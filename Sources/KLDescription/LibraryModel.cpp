#include "KLDescription/LibraryModel.h"
