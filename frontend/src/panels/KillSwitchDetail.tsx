import { ArrowLeft } from 'lucide-react';
import { useState } from 'react';
import { Switch } from '../views/main/AdvancedSettingsTab';
import type { PanelProps } from '../lib/types';

// A page of its own that no control opens; its switch changes nothing
// outside the page.
export default function KillSwitchDetail({ onOpen }: PanelProps) {
  const [on, setOn] = useState(false);
  return (
    <div className="panel kill-switch-panel">
      <header className="panel-header drag-region">
        <button className="icon-button" aria-label="Back" onClick={() => onOpen('settings')}>
          <ArrowLeft size={16} />
        </button>
        <h2>Kill switch</h2>
        <Switch checked={on} onChange={() => setOn((v) => !v)} label="Kill switch" />
      </header>
    </div>
  );
}
