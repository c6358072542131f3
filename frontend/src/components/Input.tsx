import { forwardRef, type InputHTMLAttributes, type ReactNode } from 'react';

interface InputProps extends InputHTMLAttributes<HTMLInputElement> {
  startIcon?: ReactNode;
  endIcon?: ReactNode;
}

export const Input = forwardRef<HTMLInputElement, InputProps>(function Input(
  { startIcon, endIcon, className = '', ...rest },
  ref,
) {
  return (
    <div className={`input-wrap ${className}`}>
      {startIcon ? <span className="input-icon start">{startIcon}</span> : null}
      <input ref={ref} className={`input ${startIcon ? 'has-start' : ''} ${endIcon ? 'has-end' : ''}`} {...rest} />
      {endIcon ? <span className="input-icon end">{endIcon}</span> : null}
    </div>
  );
});
