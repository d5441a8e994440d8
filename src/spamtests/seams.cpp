// The stages whose test types this build does not have yet. Each runs no
// test and says in the spam-test log what it skipped. Every stage is built
// now, so none stands in here.
