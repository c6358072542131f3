import { Component, type ErrorInfo, type ReactNode } from 'react';
import { frontendLogger } from '../lib/frontend-logger';
import { AppIcon } from './AppIcon';

interface State {
  error: Error | null;
  generation: number;
}

// Shown for a rendering error anywhere below it; its button renders the
// whole tree again. Texts are fixed: the text table may be what failed.
export class CrashBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, generation: 0 };

  static getDerivedStateFromError(error: Error): Partial<State> {
    return { error };
  }

  componentDidCatch(error: Error, _info: ErrorInfo): void {
    frontendLogger.error('Uncaught error:', error);
  }

  private reset = () => this.setState((s) => ({ error: null, generation: s.generation + 1 }));

  render() {
    if (this.state.error) {
      return <CrashScreen message={this.state.error.message} onReload={this.reset} />;
    }
    return <div key={this.state.generation} className="crash-boundary-root">{this.props.children}</div>;
  }
}

export function CrashScreen({ message, onReload }: { message?: string; onReload(): void }) {
  return (
    <div className="crash-screen" role="alert">
      <AppIcon size={48} style={{ opacity: 0.5 }} />
      <h1>应用遇到了问题</h1>
      <p>{message || '未知错误'}</p>
      <button className="crash-reload" onClick={onReload}>
        重新加载
      </button>
    </div>
  );
}
