#include "KLDescription/TextEmbedder.h"
