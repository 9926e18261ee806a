#include "KinologApp/Library/LibraryScreenModel.h"
