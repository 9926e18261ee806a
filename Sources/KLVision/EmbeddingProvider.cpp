#include "KLVision/EmbeddingProvider.h"
