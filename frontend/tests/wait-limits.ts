import { configure } from '@testing-library/react';

// waitFor gives up after one second by default, which a loaded machine can
// pass; here the limit only ends a hang.
configure({ asyncUtilTimeout: 30_000 });
