#pragma once
// The Mailvet.CFG values that each reading thread keeps for itself.
struct ProcessSettings {
    int THREADS = 25;
    int BLKLST = 0;
    int CONCATENATELOGS = 0;
    int CONCATENATELOGSTHRESHOLD = 10;
    int KEEPINDIVIDUALLOGS = 0;
};
