import { accountTexts } from './account';
import { authTexts } from './auth';
import { desktopTexts } from './desktop';
import { frameTexts } from './frame';
import { inviteTexts } from './invite';
import { mainTexts } from './main';
import { nodeTexts } from './nodes';
import { orderTexts } from './orders';
import { phoneTexts } from './phone';
import { ruleTexts } from './rules';
import { shopTexts } from './shop';
import { startTexts } from './start';
import { usageTexts } from './usage';

export type { Texts } from './types';

// The whole text table, in table order.
export const textTable = {
  ...mainTexts,
  ...authTexts,
  ...nodeTexts,
  ...shopTexts,
  ...usageTexts,
  ...accountTexts,
  ...startTexts,
  ...desktopTexts,
  ...inviteTexts,
  ...orderTexts,
  ...ruleTexts,
  ...phoneTexts,
  ...frameTexts,
};

// The groups one by one, so a test can tell a key given twice.
export const textGroups = [
  mainTexts, authTexts, nodeTexts, shopTexts, usageTexts, accountTexts, startTexts,
  desktopTexts, inviteTexts, orderTexts, ruleTexts, phoneTexts, frameTexts,
] as const;
