#include "KinologApp/Library/LibraryThumbnails.h"
